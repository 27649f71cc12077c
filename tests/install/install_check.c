/* A C program as a user of the installed library writes it: built with the
 * flags pkg-config gives for the library, it starts the library in
 * simulation mode and reads back what it reports. Exits 0 when all is as
 * expected; prints what was not. */
#include <mrz400.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "install check: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  char text[64] = "";
  expect(MRZ_get_error_string(MRZ_ERR_MODULE_NUMBER, text, sizeof text) == 0, "MRZ_get_error_string answers");
  expect(strcmp(text, "Module number out of range") == 0, "the text of -6");
  expect(MRZstd_get_error_string(26, text, sizeof text) == 25, "the twin answers 25 out of range");

#ifdef MRZ_CHECK_INIT
  /* argv[1]: a configuration file for simulation mode with module 0 active. */
  expect(argc > 1, "a configuration file is named");
  if (argc > 1) {
    expect(MRZ_init(argv[1]) == 0, "MRZ_init succeeds in simulation");
    expect(MRZ_get_mode() == MRZ_MODE_SIMULATION, "the library is in simulation mode");
    expect(MRZ_test_if_active(0) == 1, "module 0 is active");
    MRZ_close();
  }
#else
  (void)argc;
  (void)argv;
#endif
  return failures == 0 ? 0 : 1;
}
