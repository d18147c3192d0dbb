// trelship's spellings of its options: --records, with the old --lines, is -n.
#include <gtest/gtest.h>

#include "testSupport.h"

namespace {

const std::string kShip = TRELSHIP_PATH;

TEST(ShipOptions, RecordsAndTheOldLinesAreBothTheCountOfRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    for (const char* spelling : {"-n", "--records", "--lines"}) {
        SCOPED_TRACE(spelling);
        // Given with --from, the count is refused as -n is: so it was taken as -n.
        const trel_test::Result both = trel_test::run({kShip, spelling, "2", "--from", "3", log, "relp://127.0.0.1:1"});
        EXPECT_EQ(both.status, 2);
        EXPECT_NE(both.err.find("give one of -n, --from and --from-start"), std::string::npos) << both.err;
        const trel_test::Result bad = trel_test::run({kShip, spelling, "x", log, "relp://127.0.0.1:1"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find("-n wants a number of records, not 'x'"), std::string::npos) << bad.err;
    }
}

}  // namespace
