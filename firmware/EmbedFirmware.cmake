# qel_embed_firmware(<target> [HEX <file>] [CHK <file>] [ICON <file>])
#
# Embeds a firmware pair into <target> as the Qt resources ":/Bin/Hex" and ":/Bin/Chk", and
# the program icon as ":/icons/qel-loader.ico". Before <target> builds, qel_fwcheck verifies
# the pair (size, check text, sum rule): a bad pair fails the build, so no program can carry
# an image that must not reach a device.
# Defaults: the committed pair firmware/image/QEL.bin + QEL.chk and packaging/icon/qel-loader.ico.
# Relative paths are taken from the calling directory. Needs Qt (QEL_WITH_QT), except on
# Windows, where the items are the program's own resources: "Hex" and "Chk" of type "Bin",
# and the icon group "MAINICON"; there qel_fwcheck runs through the cross build's emulator.
function(qel_embed_firmware target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "HEX;CHK;ICON" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_embed_firmware: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT QEL_WITH_QT AND NOT WIN32)
    message(FATAL_ERROR "qel_embed_firmware(${target}): embedding needs Qt (QEL_WITH_QT=ON)")
  endif()
  set(fwdir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  if(NOT ARG_HEX)
    set(ARG_HEX "${fwdir}/image/QEL.bin")
  endif()
  if(NOT ARG_CHK)
    set(ARG_CHK "${fwdir}/image/QEL.chk")
  endif()
  if(NOT ARG_ICON)
    set(ARG_ICON "${fwdir}/../packaging/icon/qel-loader.ico")
  endif()
  foreach(var HEX CHK ICON)
    get_filename_component(ARG_${var} "${ARG_${var}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${ARG_${var}}")
      message(FATAL_ERROR "qel_embed_firmware(${target}): ${var} file ${ARG_${var}} does not exist")
    endif()
  endforeach()

  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_fwcheck.stamp")
  # The target's name, not its file: a cross build puts its emulator in front.
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND qel_fwcheck "${ARG_HEX}" "${ARG_CHK}" "${stamp}"
    DEPENDS qel_fwcheck "${ARG_HEX}" "${ARG_CHK}"
    COMMENT "Checking firmware pair ${ARG_HEX} + ${ARG_CHK}"
    VERBATIM)
  add_custom_target(${target}_fwcheck DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_fwcheck)

  if(WIN32)
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.rc")
    file(CONFIGURE OUTPUT "${rc}" CONTENT
"Hex Bin \"${ARG_HEX}\"
Chk Bin \"${ARG_CHK}\"
MAINICON ICON \"${ARG_ICON}\"
")
    set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${ARG_HEX};${ARG_CHK};${ARG_ICON}")
    target_sources(${target} PRIVATE "${rc}")
    return()
  endif()

  # Aliases give the items their resource names whatever the files are called.
  set_source_files_properties("${ARG_HEX}" PROPERTIES QT_RESOURCE_ALIAS "Hex")
  set_source_files_properties("${ARG_CHK}" PROPERTIES QT_RESOURCE_ALIAS "Chk")
  set_source_files_properties("${ARG_ICON}" PROPERTIES QT_RESOURCE_ALIAS "qel-loader.ico")
  qt_add_resources(${target} "${target}_firmware" PREFIX "/Bin" FILES "${ARG_HEX}" "${ARG_CHK}")
  qt_add_resources(${target} "${target}_icon" PREFIX "/icons" FILES "${ARG_ICON}")
endfunction()
