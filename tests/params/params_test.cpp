/*
 * Checks how six device fields travel between a DeviceParams value and the [Parameters] section of
 * an INI file. The ParamsFile tests put text on disk, load it, change or clear fields, save, and
 * compare the resulting bytes, including when the file or its folder is missing or restricted. The
 * remaining tests need no file: they cover the FIELDS table that links keys to members, the 16-bit
 * check on VID and PID, and the three-way merge of stored, loaded and shown values.
 */
#include "params/params.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ini/ini_file.h"
#include "support/child.h"

namespace fs = std::filesystem;
using params::DeviceParams;

namespace {

// gtest builds a new fixture object for each TEST_F, so no test sees another's file. SetUp only
// names params.ini; it exists once Put or a successful save has made it.
class ParamsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fwm-params-XXXXXX").string();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works with an
    // empty dir_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "params.ini";
  }
  void TearDown() override {
    std::error_code ec;
    // Needs write permission on the folder and does not restore it, so a test that takes it away
    // has to give it back itself.
    fs::remove_all(dir_, ec);
  }
  // Returns an empty string when the file is missing, so tests about creation check fs::exists
  // separately.
  std::string Slurp() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Put(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path file_;
};

// Aggregate order is DeviceName, Manufacturer, VID, PID, MaxPowerMa, IntervalMs. The six values
// all differ, so two members swapped by load or save would be noticed.
DeviceParams Sample() {
  return {"Studio Box", "Acme Audio", "0x1234", "0x5678", "500", "8"};
}

// Compares member by member so that a failure names the field, which one comparison of the whole
// struct would not.
void ExpectFields(const DeviceParams& p, const DeviceParams& want) {
  EXPECT_EQ(p.DeviceName, want.DeviceName);
  EXPECT_EQ(p.Manufacturer, want.Manufacturer);
  EXPECT_EQ(p.VID, want.VID);
  EXPECT_EQ(p.PID, want.PID);
  EXPECT_EQ(p.MaxPowerMa, want.MaxPowerMa);
  EXPECT_EQ(p.IntervalMs, want.IntervalMs);
}

TEST_F(ParamsFile, FirstRunThenClearCreatesTheFileWithFiveEmptyKeys) {
  DeviceParams p = params::LoadParameters(file_);
  ExpectFields(p, DeviceParams{});
  EXPECT_FALSE(fs::exists(file_));
  p = Sample();
  params::ClearParameters(p);
  // Clearing spares IntervalMs, so "8" survives and is saved under FeedBack1, while the emptied
  // MaxPowerMa goes to FeedBack. Empty fields still get their lines.
  ExpectFields(p, DeviceParams{"", "", "", "", "", "8"});
  EXPECT_TRUE(params::SaveParameters(file_, p));
  EXPECT_EQ(Slurp(),
            "[Parameters]\r\nDeviceName=\r\nManufacturer=\r\nVID=\r\nPID=\r\nFeedBack=\r\nFeedBack1=8\r\n");
}

TEST_F(ParamsFile, SavedFieldsLoadBack) {
  EXPECT_TRUE(params::SaveParameters(file_, Sample()));
  ExpectFields(params::LoadParameters(file_), Sample());
}

// Section and keys match regardless of case, and existing lines keep their place and spelling. The
// four keys not yet present are appended in table order, even though their values are empty.
TEST_F(ParamsFile, LowerCaseKeysAreReadAndKeepTheirSpelling) {
  Put("[parameters]\r\nfeedback=100\r\nvid=0xABCD\r\n");
  DeviceParams p = params::LoadParameters(file_);
  EXPECT_EQ(p.MaxPowerMa, "100");
  EXPECT_EQ(p.VID, "0xABCD");
  p.MaxPowerMa = "250";
  EXPECT_TRUE(params::SaveParameters(file_, p));
  EXPECT_EQ(
      Slurp(),
      "[parameters]\r\nfeedback=250\r\nvid=0xABCD\r\nDeviceName=\r\nManufacturer=\r\nPID=\r\nFeedBack1=\r\n");
}

// Loading removes a matching outer pair of quotes; the lone quote and the mixed pair are ordinary
// text. Saving writes the loaded value, so 'Acme' turns into Acme in the file for good.
TEST_F(ParamsFile, QuotedValuesLoadWithoutQuotesAndSaveBare) {
  Put("[Parameters]\nManufacturer='Acme'\nDeviceName=\"Box 2\"\nPID='\nVID=\"0x1'\n");
  DeviceParams p = params::LoadParameters(file_);
  EXPECT_EQ(p.Manufacturer, "Acme");
  EXPECT_EQ(p.DeviceName, "Box 2");
  EXPECT_EQ(p.PID, "'");
  EXPECT_EQ(p.VID, "\"0x1'");
  EXPECT_TRUE(params::SaveParameters(file_, p));
  EXPECT_EQ(Slurp(),
            "[Parameters]\r\nManufacturer=Acme\r\nDeviceName=Box 2\r\nPID='\r\nVID=\"0x1'\r\nFeedBack=\r\n"
            "FeedBack1=\r\n");
}

TEST_F(ParamsFile, OtherSectionsKeysAndCommentsStay) {
  Put("; written by hand\n[Other]\nx=1\n\n[Parameters]\n; mine\nExtra=keep\nVID=0x1\n[Tail]\ny=2\n");
  // VID is updated where it stands. The five missing keys go to the end of [Parameters], after
  // Extra and ahead of [Tail], so the neighbouring sections keep their entries.
  EXPECT_TRUE(params::SaveParameters(file_, Sample()));
  EXPECT_EQ(Slurp(),
            "; written by hand\r\n"
            "[Other]\r\nx=1\r\n\r\n"
            "[Parameters]\r\n; mine\r\nExtra=keep\r\nVID=0x1234\r\nDeviceName=Studio Box\r\n"
            "Manufacturer=Acme Audio\r\nPID=0x5678\r\nFeedBack=500\r\nFeedBack1=8\r\n\r\n"
            "[Tail]\r\ny=2\r\n");
}

TEST_F(ParamsFile, MissingKeysLoadEmpty) {
  Put("[Parameters]\nDeviceName=Only\n[Elsewhere]\nVID=0x9\n");
  // VID exists in the file, but under [Elsewhere]; keys are looked up in [Parameters] alone.
  ExpectFields(params::LoadParameters(file_), DeviceParams{"Only", "", "", "", "", ""});
}

TEST_F(ParamsFile, UnreadableFileGivesEmptyFieldsAndAFailedSaveNamingIt) {
  fs::create_directory(file_);  // a folder where the file should be cannot be read or replaced
  ExpectFields(params::LoadParameters(file_), DeviceParams{});
  // The error argument is optional: failure is reported by the return value, and the text is
  // delivered when a string is passed.
  EXPECT_FALSE(params::SaveParameters(file_, Sample()));
  std::string error;
  EXPECT_FALSE(params::SaveParameters(file_, Sample(), &error));
  EXPECT_NE(error.find(file_.string()), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(ParamsFile, MissingFolderFailsNamingTheFile) {
  const fs::path nowhere = dir_ / "gone" / "params.ini";
  // A missing folder loads as empty fields without complaint; only the save reports it, and it
  // does not create the folder.
  ExpectFields(params::LoadParameters(nowhere), DeviceParams{});
  std::string error;
  EXPECT_FALSE(params::SaveParameters(nowhere, Sample(), &error));
  EXPECT_NE(error.find(nowhere.string()), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// The folder does not let a new file be made beside params.ini, but the file is writable: the
// save goes through, in place.
TEST_F(ParamsFile, WritableFileInAReadOnlyFolderIsSaved) {
  Put("[Parameters]\r\nDeviceName=Old\r\n");
  // As root, the file is handed to another account first, since the save runs after DropRoot.
  // Otherwise the current user already owns it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  }
  fs::permissions(
      dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const testsupport::ChildResult r = testsupport::RunInChild([&](testsupport::Checks& c) {
    testsupport::SkipUnless(testsupport::DropRoot());
    std::string error;
    c.Expect(params::SaveParameters(file_, Sample(), &error), error);
  });
  // Restored before anything else can end the test, because TearDown could not delete params.ini
  // from a folder without write permission.
  fs::permissions(dir_, fs::perms::owner_all);
  FWM_EXPECT_CHILD_PASSED(r);
  ExpectFields(params::LoadParameters(file_), Sample());
}

// One rewrite holds exactly what the six single rewrites of the keys left.
TEST_F(ParamsFile, OneSaveLeavesWhatSixSingleRewritesLeft) {
  // Starting points: no file, an empty one, lower-case names, a file with a dropped leading line
  // and a duplicate section, and one with quoted, duplicate and nameless entries.
  const char* initials[] = {
      nullptr,
      "",
      "[parameters]\nfeedback=100\nvid=0xABCD\n",
      "; top\nlost=line\n[Other]\nx=1\n\n[Parameters]\n; mine\nExtra=keep\nVID=0x1\n[PARAMETERS]\nPID=dup\n",
      "[Parameters]\nFeedBack1='4'\nFEEDBACK1=second\n=\nno equals\n",
  };
  const fs::path reference = dir_ / "reference.ini";
  for (const char* initial : initials) {
    for (const fs::path& f : {file_, reference}) {
      fs::remove(f);
      if (initial) std::ofstream(f, std::ios::binary) << initial;
    }
    ASSERT_TRUE(params::SaveParameters(file_, Sample()));
    ini::IniFile single(reference);
    // Opened without OnCommit, so each call rewrites the reference file. f.member selects the
    // matching field of Sample(), a temporary that lives until WriteString has returned.
    for (const params::Field& f : params::FIELDS) single.WriteString("Parameters", f.key, Sample().*f.member);
    std::ifstream in(reference, std::ios::binary);
    EXPECT_EQ(Slurp(), std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))
        << (initial ? initial : "(no file)");
  }
}

TEST(ParamsFields, OneTableServesLoadSaveClearAndTheFields) {
  std::vector<std::string> keys;
  keys.reserve(std::size(params::FIELDS));
  for (const params::Field& f : params::FIELDS) keys.push_back(std::string(f.key));
  // The order is part of the contract: a new file receives its keys in this sequence, as the
  // expected texts above show.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"DeviceName", "Manufacturer", "VID", "PID", "FeedBack", "FeedBack1"}));
  // Lookup ignores case but returns the table's own entry, so callers obtain the canonical
  // spelling. The whole key must match: FEEDBACK1 finds FeedBack1 and not the shorter FeedBack.
  EXPECT_EQ(params::FindField("feedback")->key, "FeedBack");
  EXPECT_EQ(params::FindField("FEEDBACK1")->member, &DeviceParams::IntervalMs);
  EXPECT_EQ(params::FindField("Colour"), nullptr);
  EXPECT_EQ(params::FindField("DeviceName")->typingLimit, 64);
  EXPECT_EQ(params::FindField("Manufacturer")->typingLimit, 32);
}

// The USB ids are 16-bit: a number beyond that is named; anything that is no number (the
// service word, an empty field) and every other field are left alone.
TEST(ParamsFields, IdsBeyond16BitsAreNamedWithTheirText) {
  // 65535 is the largest value accepted and 65536, or 0x10000, the first refused. Notation does
  // not matter, $1FFFF being 131071, and negative numbers are refused too. "12G4" is no number and
  // passes.
  const struct {
    const char* key;
    const char* value;
    bool refused;
  } cases[] = {
      {"VID", "0x12345", true},
      {"VID", "0x10000", true},
      {"PID", "65536", true},
      {"pid", "$1FFFF", true},
      {"VID", "-1", true},
      {"PID", "-0x1", true},
      {"VID", "0xFFFF", false},
      {"PID", "65535", false},
      {"VID", "0", false},
      {"VID", "0x1209", false},
      {"VID", "", false},
      {"VID", "Abcde", false},
      {"PID", "12G4", false},
      {"FeedBack", "0x12345", false},
      {"DeviceName", "70000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const std::optional<std::string> problem = params::IdProblem(c.key, c.value);
    // Fatal on a mismatch, because the message check below dereferences the optional.
    ASSERT_EQ(problem.has_value(), c.refused);
    if (c.refused) {
      // The message uses the table's spelling of the key but the value as given: "pid" with
      // "$1FFFF" is reported as PID=$1FFFF.
      const std::string key = std::string(params::FindField(c.key)->key);
      EXPECT_EQ(*problem, key + "=" + c.value + " does not fit in 16 bits (0x0000 to 0xFFFF)");
    }
  }
  DeviceParams p;
  p.VID = "0x1209";
  p.PID = "0x12345";
  EXPECT_EQ(params::IdProblem(p), "PID=0x12345 does not fit in 16 bits (0x0000 to 0xFFFF)");
  p.VID = "0x10000";
  // Both ids are out of range now, yet one message comes back, for VID. PID was named before only
  // because VID was then valid.
  EXPECT_EQ(params::IdProblem(p), "VID=0x10000 does not fit in 16 bits (0x0000 to 0xFFFF)");
  p = {};
  EXPECT_EQ(params::IdProblem(p), std::nullopt);
}

TEST(MergeParameters, TakesTheFieldsChangedSinceLoadingAndTheOthersAsStored) {
  const params::DeviceParams loaded{"Old", "Acme", "0x1234", "0x5678", "500", "8"};
  params::DeviceParams stored = loaded;
  stored.DeviceName = "X";  // another writer
  stored.IntervalMs = "16";
  params::DeviceParams shown = loaded;
  shown.Manufacturer = "Typed";  // the user
  shown.IntervalMs = "4";        // both: the user's stays
  // Field by field, a shown value that differs from the loaded one wins, otherwise the stored one
  // is taken. DeviceName is still "Old" on screen, so the stored "X" is used; IntervalMs went from
  // 8 to 16 in the file and to 4 on screen, so 4 is used.
  EXPECT_EQ(params::MergeParameters(stored, loaded, shown),
            (params::DeviceParams{"X", "Typed", "0x1234", "0x5678", "500", "4"}));
  // With nothing changed since loading, the result is the stored state, including another writer's
  // changes.
  EXPECT_EQ(params::MergeParameters(stored, loaded, loaded), stored);
  // A field emptied by the user is a change too.
  shown = loaded;
  shown.VID.clear();
  EXPECT_EQ(params::MergeParameters(loaded, loaded, shown).VID, "");
}

}  // namespace
