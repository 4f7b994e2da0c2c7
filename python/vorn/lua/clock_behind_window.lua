    if w > start then
      -- a clock behind the stored window counts as that window's start
      now = w
      start = w
    end
