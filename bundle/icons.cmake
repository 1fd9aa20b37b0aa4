# The bundle's icons, drawn by a program of ours at build time into
# Contents/Resources under the names the menu-bar item looks up.
add_executable(rz_make_icons ${PROJECT_SOURCE_DIR}/bundle/make_icons.cpp)
target_link_libraries(rz_make_icons PRIVATE ZLIB::ZLIB)
set(_rz_resources "${RZ_BUNDLE_DIR}/Contents/Resources")
set(_rz_icons "${_rz_resources}/Rirerezudu.icns" "${_rz_resources}/RirerezuduMenuBarTemplate@2x.png"
  "${_rz_resources}/RirerezuduNotificationTemplate@2x.png")
add_custom_command(OUTPUT ${_rz_icons}
  COMMAND rz_make_icons "${_rz_resources}"
  DEPENDS rz_make_icons
  COMMENT "Drawing the bundle's icons"
  VERBATIM)
add_custom_target(rz_bundle_icons DEPENDS ${_rz_icons})
add_dependencies(rz_helper rz_bundle_icons)

# The listening cue, written by a program of ours at build time.
add_executable(rz_make_listening_cue ${PROJECT_SOURCE_DIR}/bundle/make_listening_cue.cpp)
target_link_libraries(rz_make_listening_cue PRIVATE PkgConfig::SNDFILE)
set(_rz_cue "${_rz_resources}/ListeningCue.wav")
add_custom_command(OUTPUT ${_rz_cue}
  COMMAND rz_make_listening_cue "${_rz_cue}"
  DEPENDS rz_make_listening_cue
  COMMENT "Writing the bundle's listening cue"
  VERBATIM)
add_custom_target(rz_bundle_listening_cue DEPENDS ${_rz_cue})
add_dependencies(rz_helper rz_bundle_listening_cue)
