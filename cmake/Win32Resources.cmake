# qel_win32_program_resources(<target>)
#
# Gives a Windows program its manifest (the themed common controls, no elevation) and its
# version resource. The firmware items and the icon come from qel_embed_firmware.
function(qel_win32_program_resources target)
  set(QEL_WIN32_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  set(QEL_WIN32_NAME "${target}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/win32/qel-loader.manifest" "${QEL_WIN32_MANIFEST}"
                 @ONLY)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_program.rc")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/win32/qel-loader.rc.in" "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${QEL_WIN32_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
endfunction()
