# Read by ctest after the discovered tests: whole-process tests whose helper
# is driven by a desktop timeline on the real clock run alone, as the demo's
# runs do. Beside a full machine a stalled main thread can make a scripted
# double tap arrive with a stale window context, and the run then waits for a
# finish that never comes.
set(_rz_serial DictationUploadsProcess.ADictationsHistoryAndEvidenceArriveOnceAcrossAKilledUpload)
# The discovery of the shell tests lists them here (a build whose discovery
# failed has none, and ctest must still run).
list(FIND rz_tests_shell_TESTS "${_rz_serial}" _rz_found)
if(NOT _rz_found EQUAL -1)
  set_tests_properties(${_rz_serial} PROPERTIES RUN_SERIAL TRUE)
endif()
