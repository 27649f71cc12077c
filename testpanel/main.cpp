// The hardware test program mrz_test32x64 / mrz_test32.
#include "testpanel/test_program.h"

int main(int argc, char* argv[]) { return testpanel::test_program_main(argc, argv); }
