# The keyboard alone in the main window and the settings dialogs, on the
# display under openbox: the Tab order, the arrows in radio groups, the
# values OK hands back.
if(TARGET app AND TARGET skypesim)
  add_executable(keyboard_lane ${CMAKE_CURRENT_LIST_DIR}/keyboard_lane.cpp)
  target_link_libraries(keyboard_lane PRIVATE app)
  zorvane_embed_version(keyboard_lane)
  add_test(NAME display_keyboard_lane_openbox
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/keyboard_lane.sh $<TARGET_FILE:keyboard_lane> $<TARGET_FILE:skypesim>
            ${CMAKE_CURRENT_BINARY_DIR}/screenshots/keyboard-openbox)
  set_tests_properties(display_keyboard_lane_openbox PROPERTIES LABELS display SKIP_RETURN_CODE 77 TIMEOUT 180
    RUN_SERIAL TRUE ENVIRONMENT LANE_WM=openbox)
endif()
