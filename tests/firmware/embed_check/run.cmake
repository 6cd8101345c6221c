# cmake -DQEL_SOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P run.cmake
# A bad pair must stop the build with fwcheck's message; the good pair must build and embed.
set(here "${CMAKE_CURRENT_LIST_DIR}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
# Bad: the designed image with a check text that breaks the sum rule.
file(WRITE "${WORK_DIR}/bad.chk" "05\r\n")

function(build name hexfile chkfile out_rc out_log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${here}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
            -DQEL_SOURCE_DIR=${QEL_SOURCE_DIR} -DPAIR_HEX=${hexfile} -DPAIR_CHK=${chkfile}
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure of ${name} failed:\n${log}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/${name}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

build(bad "${QEL_SOURCE_DIR}/firmware/image/QEL.bin" "${WORK_DIR}/bad.chk" rc log)
if(rc EQUAL 0)
  message(FATAL_ERROR "the build embedded a pair that breaks the sum rule:\n${log}")
endif()
if(NOT log MATCHES "fwcheck: [^\n]*bad.chk[^\n]*mod 256")
  message(FATAL_ERROR "the build failed, but not with fwcheck's message:\n${log}")
endif()

build(good "${QEL_SOURCE_DIR}/firmware/image/QEL.bin" "${QEL_SOURCE_DIR}/firmware/image/QEL.chk" rc log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the good pair did not build:\n${log}")
endif()
execute_process(COMMAND "${WORK_DIR}/good/probe" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(SIZE "${QEL_SOURCE_DIR}/packaging/icon/qel-loader.ico" icon_size)
set(expected ":/Bin/Hex 16640\n:/Bin/Chk 4\n:/icons/qel-loader.ico ${icon_size}\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "embedded items wrong: got\n${out}expected\n${expected}")
endif()
message(STATUS "bad pair refused, good pair embedded")
