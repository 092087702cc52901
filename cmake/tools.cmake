# A small program that shows the update progress window and saves it as an image; run it through
# scripts/screenshot-progress, which supplies the X server and the font aliases.
if(NOT WIN32)
  add_executable(progress_screenshot EXCLUDE_FROM_ALL tools/progress_screenshot.cpp)
  target_link_libraries(progress_screenshot PRIVATE brellium_progress brellium_font_policy)
endif()
