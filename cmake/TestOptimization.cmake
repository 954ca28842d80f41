# The test programs of a Release build are compiled at a lower optimisation
# than the library, vkey and skftool, which keep the build type's flags (the
# tests link the library's own objects, so what they test is built as
# shipped). Test code is large, template-heavy and runs briefly: -O3 costs far
# more compiler time than it saves at run time. Empty: the build type's flags.
set(SKF_VT_TEST_RELEASE_OPT "-O1" CACHE STRING
  "optimisation of the test programs in a Release build (empty: the build type's own)")
set(SKF_VT_TEST_COMPILE_OPTIONS "")
if(SKF_VT_TEST_RELEASE_OPT)
  # Added after the build type's flags, so this -O is the one that counts.
  set(SKF_VT_TEST_COMPILE_OPTIONS "$<$<CONFIG:Release>:${SKF_VT_TEST_RELEASE_OPT}>")
endif()
