// Loading a board library at run time, as kavro-test does.
#include "platform/boardapi.h"

#include <gtest/gtest.h>
#include <string>

using kavro::platform::BoardApi;
using kavro::platform::boardLibraryFileName;
using kavro::platform::loadBoardLibrary;

// Each of the three library names is loaded with an empty explicit path, so the search is left to
// loadBoardLibrary; from must then contain the platform file name that boardLibraryFileName builds
// for that name.
TEST(BoardApi, FindsEveryFunctionOfEachLibraryBesideTheProgram)
{
    for (const char *name : {"KAVRO_Net", "KAVRO", "KAVRO_PCIE"}) {
        // Puts the library's name on every failure in this pass of the loop.
        SCOPED_TRACE(name);
        BoardApi api;
        std::string from, error;
        // An ASSERT inside the loop ends the whole test, not just this pass, and prints the
        // loader's error text.
        ASSERT_TRUE(loadBoardLibrary(name, "", api, from, error)) << error;
        EXPECT_NE(from.find(boardLibraryFileName(name)), std::string::npos) << from;
        // Each pointer leads into the library: a card that is not open answers as such.
        EXPECT_EQ(api.board_isconnected(3), 0);
        // Card 3 is never opened in this test, so the library is expected to answer
        // IOLB_ERR_NOT_OPEN.
        EXPECT_EQ(api.board_close(3), IOLB_ERR_NOT_OPEN);
        // Calling open with these arguments must come back with IOLB_ERR_COMNO, which shows the
        // pointer reaches the library's own argument checks.
        EXPECT_EQ(api.board_open("x", 16), IOLB_ERR_COMNO);
        unsigned char busy = 0;
        EXPECT_EQ(api.board_pulser_isbusy(3, 0, &busy), IOLB_ERR_NOT_OPEN);
        // The remaining entry points are not called, only checked to be filled in.
        EXPECT_NE(api.board_getcurframeno, nullptr);
        EXPECT_NE(api.board_setcallback, nullptr);
        EXPECT_NE(api.read_inport, nullptr);
        EXPECT_NE(api.read_outport, nullptr);
        EXPECT_NE(api.read_outbit, nullptr);
        EXPECT_NE(api.write_outbit, nullptr);
        EXPECT_NE(api.write_delayOff, nullptr);
        EXPECT_NE(api.board_getboardinfo, nullptr);
        EXPECT_NE(api.board_pulser_pulse, nullptr);
        EXPECT_NE(api.board_pulser_terminate, nullptr);
    }
}

// Each case gives an explicit path that must make loading fail; the error must contain inError,
// and the table must be left empty.
TEST(BoardApi, SaysWhyALibraryCannotBeUsed)
{
    struct Case
    {
        std::string explicitPath;
        std::string inError;
    };
    // The first path does not exist, and the error has to name it; the second is a system library
    // that loads but does not export iolb_board_open.
    const Case cases[] = {
        {"no-such-folder/no-such-library", "no-such-folder/no-such-library"},
#ifdef _WIN32
        {"kernel32.dll", "it has no iolb_board_open"},
#else
        {"libc.so.6", "it has no iolb_board_open"},
#endif
    };
    for (const Case &c : cases) {
        BoardApi api;
        std::string from, error;
        EXPECT_FALSE(loadBoardLibrary("KAVRO_Net", c.explicitPath, api, from, error));
        EXPECT_NE(error.find(c.inError), std::string::npos) << error;
        // A failed load must leave even the first entry point null.
        EXPECT_EQ(api.board_open, nullptr) << "nothing is half filled in";
    }
}
