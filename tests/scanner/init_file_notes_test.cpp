// Initialisation files that the reading rules take otherwise than they seem
// to mean: MRZ_init reads them as ever and says so on stderr, once per line,
// naming the file, the line and what was taken.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/scanner/lifecycle_fixture.h"
#include "tests/support/case_names.h"

namespace {

using mrz_test::card_with_serial;

struct NoteCase {
  const char* name;
  const char* file;
  const char* notes;  // what stderr says, "{file}" standing for the path
  short mode;         // the mode MRZ_init chose
};
void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class InitFileNotes : public mrz_test::LibraryLifecycle, public ::testing::WithParamInterface<NoteCase> {
 protected:
  // MRZ_init on the file; what it said on stderr, the path as "{file}".
  std::string init_saying(const std::string& text, short* result) {
    const std::string path = ini(text);
    ::testing::internal::CaptureStderr();
    *result = MRZ_init(const_cast<char*>(path.c_str()));
    std::string said = ::testing::internal::GetCapturedStderr();
    for (std::size_t at; (at = said.find(path)) != std::string::npos;) said.replace(at, path.size(), "{file}");
    return said;
  }
};

TEST_P(InitFileNotes, MrzInitSaysWhatItTookInstead) {
  const NoteCase& c = GetParam();
  start({card_with_serial(1001)});
  short result = -99;
  EXPECT_EQ(init_saying(c.file, &result), c.notes);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(MRZ_get_mode(), c.mode);
  EXPECT_EQ(card_in_use(0), c.mode == MRZ_MODE_HARDWARE);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InitFileNotes,
    ::testing::Values(
        NoteCase{"TabBeforeEquals", "MRZ400\n[MRZ_BASE]\nSIMULATION\t= 120\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: 'SIMULATION\\t' is not a key of [MRZ_BASE] (a TAB before '='?)\n", MRZ_MODE_HARDWARE},
        // Every key is looked up anew from the section's start: the line is
        // passed over many times and named once.
        NoteCase{"TabsInModuleKeys",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\nL1_POWER\t\t= 20\n"
                 "SCAN_TRIGGER\t =1\nRECT_ZOOM_X\t= 2\nOTHER\t= 1\n",
                 "{file}:6: 'L1_POWER\\t\\t' is not a key of [MRZ_MODULE1] (a TAB before '='?)\n"
                 "{file}:7: 'SCAN_TRIGGER\\t' is not a key of [MRZ_MODULE1] (a TAB before '='?)\n",
                 MRZ_MODE_HARDWARE},
        NoteCase{"CrLfLines", "MRZ400\r\n[MRZ_BASE]\r\n\r\nSIMULATION\t= 120\r\n[MRZ_MODULE1]\r\nACTIVE = 1\r\n",
                 "{file}:4: 'SIMULATION\\t' is not a key of [MRZ_BASE] (a TAB before '='?)\n", MRZ_MODE_HARDWARE},
        NoteCase{"BaseSectionWhoseNameContainsTheWantedOne",
                 "MRZ400\n[OLD_MRZ_BASE]\nSIMULATION = 0\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:2: section [OLD_MRZ_BASE] is taken for [MRZ_BASE] (its line contains MRZ_BASE); "
                 "[MRZ_BASE] on line 4 is not read\n",
                 MRZ_MODE_HARDWARE},
        NoteCase{"ModuleSectionWhoseNameContainsTheWantedOne",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE10]\nACTIVE = 1\n[MRZ_MODULE1]\nACTIVE = 0\n",
                 "{file}:4: section [MRZ_MODULE10] is taken for [MRZ_MODULE1] (its line contains MRZ_MODULE1); "
                 "[MRZ_MODULE1] on line 6 is not read\n",
                 MRZ_MODE_HARDWARE},
        NoteCase{"OnlyASectionWhoseNameContainsTheWantedOne",
                 "MRZ400\n[MRZ_BASE_OLD]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:2: section [MRZ_BASE_OLD] is taken for [MRZ_BASE] (its line contains MRZ_BASE)\n",
                 MRZ_MODE_HARDWARE},
        NoteCase{"SimulationWithAnExponent", "MRZ400\n[MRZ_BASE]\nSIMULATION = 1.2e2\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: SIMULATION = 1.2e2 is neither 0 nor 120: hardware mode\n", MRZ_MODE_HARDWARE},
        NoteCase{"SimulationQuoted", "MRZ400\n[MRZ_BASE]\nSIMULATION = \"120\"\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: SIMULATION = \"120\" is neither 0 nor 120: read as 0, hardware mode\n", MRZ_MODE_HARDWARE},
        NoteCase{"SimulationWithDecimals", "MRZ400\n[MRZ_BASE]\nSIMULATION = 120.0\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: SIMULATION = 120.0 is neither 0 nor 120: read as 120, simulation mode\n",
                 MRZ_MODE_SIMULATION},
        NoteCase{"SimulationOnTheNextLine", "MRZ400\n[MRZ_BASE]\nSIMULATION =\n120\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: SIMULATION has no value on its line (a value follows '=' on the key's own line): "
                 "hardware mode\n",
                 MRZ_MODE_HARDWARE},
        NoteCase{"SimulationWithoutEquals", "MRZ400\n[MRZ_BASE]\nSIMULATION 120\n[MRZ_MODULE1]\nACTIVE = 1\n",
                 "{file}:3: SIMULATION has no value on its line (a value follows '=' on the key's own line): "
                 "hardware mode\n",
                 MRZ_MODE_HARDWARE},
        // The key line that gives a value is the one read: an empty one
        // before it changes nothing.
        NoteCase{"SimulationGivenOnALaterLine",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION =\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n", "",
                 MRZ_MODE_SIMULATION},
        // Several at once, each named once, in the order of the lines.
        NoteCase{"SeveralInLineOrder",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION = 7\n[MRZ_MODULE10]\nACTIVE = 1\nFRAME_SIZE\t= 8\n[MRZ_MODULE1]\n",
                 "{file}:3: SIMULATION = 7 is neither 0 nor 120: hardware mode\n"
                 "{file}:4: section [MRZ_MODULE10] is taken for [MRZ_MODULE1] (its line contains MRZ_MODULE1); "
                 "[MRZ_MODULE1] on line 7 is not read\n"
                 "{file}:6: 'FRAME_SIZE\\t' is not a key of [MRZ_MODULE1] (a TAB before '='?)\n",
                 MRZ_MODE_HARDWARE},
        // What is read as it looks says nothing.
        NoteCase{"PlainHardware", "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n", "",
                 MRZ_MODE_HARDWARE},
        NoteCase{"PlainSimulation",
                 "MRZ400\n[mrz_base]\n  simulation=120 ; on\n[ MRZ_MODULE1 ] ; the first card\nACTIVE =\t1\n", "",
                 MRZ_MODE_SIMULATION},
        NoteCase{"HexadecimalAndACommentBehindTheValue",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION = 0x78;on\n[MRZ_MODULE1]\nACTIVE = 1\n", "", MRZ_MODE_SIMULATION},
        NoteCase{"TabsBeforeTheKeyAndBehindTheEquals",
                 "MRZ400\n[MRZ_BASE]\n\tSIMULATION =\t0\n[MRZ_MODULE1]\nACTIVE = 1\n;\tACTIVE\t= 0\n", "",
                 MRZ_MODE_HARDWARE},
        // Sections not read are not looked at.
        NoteCase{"ASectionNotRead",
                 "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n[OTHER]\nACTIVE\t= 1\n", "",
                 MRZ_MODE_HARDWARE}),
    testing_support::ByRow());

// A forced mode is not the key's doing: its value is not judged.
TEST_F(InitFileNotes, AForcedModeLeavesTheKeyUnjudged) {
  start({card_with_serial(1001)});
  mrz::MRZ_force_mode(MRZ_MODE_SIMULATION);
  short result = -99;
  EXPECT_EQ(init_saying("MRZ400\n[MRZ_BASE]\nSIMULATION = 1.2e2\nSIMULATION\t= 0\n[MRZ_MODULE1]\nACTIVE = 1\n", &result),
            "{file}:4: 'SIMULATION\\t' is not a key of [MRZ_BASE] (a TAB before '='?)\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_SIMULATION);
}

// Each start-up says it again; a file refused says nothing.
TEST_F(InitFileNotes, EachStartUpSaysItOnceAndARefusedFileNothing) {
  start({card_with_serial(1001)});
  const std::string file = "MRZ400\n[MRZ_BASE]\nSIMULATION\t= 120\n[MRZ_MODULE1]\nACTIVE = 1\n";
  for (int k = 0; k < 2; ++k) {
    short result = -99;
    EXPECT_EQ(init_saying(file, &result), "{file}:3: 'SIMULATION\\t' is not a key of [MRZ_BASE] (a TAB before '='?)\n")
        << k;
    EXPECT_EQ(result, 0);
  }
  short result = -99;
  EXPECT_EQ(init_saying("MRZ400\n[OLD_BASE]\nSIMULATION\t= 120\n", &result), "");
  EXPECT_EQ(result, MRZ_ERR_OPEN_INI);
}

}  // namespace
