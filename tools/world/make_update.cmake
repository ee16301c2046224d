# The world's update: the built program as the next version, signed with the world's
# key, and the manifest that offers it.
# cmake -DPROGRAM=... -DOUT=... -DKEY=... -DMINISIGN=... -DVERSION=... -DBASE_URL=... -P make_update.cmake
set(package_name "tessaran-desktop-${VERSION}-linux-x86_64")
set(package ${OUT}/${package_name})
file(MAKE_DIRECTORY ${OUT})
# Without its debugging sections: the same program, a tenth of the size.
execute_process(COMMAND strip --strip-debug -o ${package} ${PROGRAM} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "strip could not copy ${PROGRAM}")
endif()
# It answers `--version` as the version it is offered as: the updater starts it so
# before it replaces anything (the program keeps that text in a section of its own).
set(stamp ${OUT}/version-section.bin)
execute_process(COMMAND sh -c "printf %s \"$1\" > \"$2\" && truncate -s 32 \"$2\"" sh ${VERSION} ${stamp}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write the version of the world's update")
endif()
execute_process(COMMAND objcopy --update-section .tessaran_version=${stamp} ${package} RESULT_VARIABLE result
  ERROR_VARIABLE error)
file(REMOVE ${stamp})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy could not stamp the world's update as ${VERSION}: ${error}")
endif()
file(REMOVE ${package}.minisig)
# The program installs only what the signed comment names: this file, this version.
string(TIMESTAMP signed_at "%s" UTC)
execute_process(COMMAND ${MINISIGN} -S -s ${KEY} -m ${package} -x ${package}.minisig
  -t "timestamp:${signed_at}\tfile:${package_name}\tversion:${VERSION}" RESULT_VARIABLE result OUTPUT_QUIET
  ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "minisign could not sign the world's update: ${error}")
endif()
execute_process(COMMAND base64 -w0 ${package}.minisig OUTPUT_VARIABLE signature RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "base64 could not read ${package}.minisig")
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT}/latest.json.new "{
  \"version\": \"${VERSION}\",
  \"notes\": \"Tessaran Desktop ${VERSION}\\n\\n- Projects sync faster after a long pause.\\n- Exports keep the creation's name.\\n- The stand-in world's own release notes.\",
  \"pub_date\": \"${now}\",
  \"platforms\": {
    \"linux-x86_64\": {
      \"url\": \"${BASE_URL}/${package_name}\",
      \"signature\": \"${signature}\"
    }
  }
}
")
file(RENAME ${OUT}/latest.json.new ${OUT}/latest.json)
