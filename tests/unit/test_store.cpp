/*
 * Attribute files and the store: parsing table, what load and save write,
 * device lookup, listing, and atomic, checked writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "Attributes.h"
#include "BirdBuilder.h"
#include "BirdFile.h"
#include "FlintorDisplayInterface.h"
#include "FlintorStore.h"
#include "TestSupport.h"

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class RecordingDisplay : public FlintorDisplayInterface {
public:
    void clear(bool) override {}
    void progress(double, const char*) override {}
    void spinner(bool, const char*) override {}
    void message(const char* text) override { out += std::string(text) + "\n"; }
    void error(const char* text) override { err += std::string(text) + "\n"; }
    std::string out, err;
};

std::vector<std::string> linesOf(const std::string& text)
{
    return testsupport::SplitLines(text);
}

TEST(AttributesFile, ParsingTable)
{
    TempDir dir;
    struct Case {
        std::string content;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"  LATEST_DOWNLOAD =  1234  \r\n", {{"LATEST_DOWNLOAD", "1234"}}},
        {"#A=1\nx\nabc\n", {{"abc", ""}}},
        {"a=1\na=2\n", {{"a", "2"}}},
        {"k=v=w\n", {{"k", "v=w"}}},
        {"\tkey\t=\tvalue with blanks \t\n", {{"key", "value with blanks"}}},
        {"=x\n", {{"", "x"}}},
        {"last=nonewline", {{"last", "nonewline"}}},
        {"a\n", {}},
        {"ab\n", {{"ab", ""}}},
        // Lines that would not come back from a saved file hold no pair: a
        // line of blanks, a lone "=", a comment indented with blanks.
        {"   \n \t\r\n", {}},
        {" = \r\n=\n", {}},
        {"  #A=1\n\t#B\n", {}},
        // Lines of any length are read whole, and nothing after them is lost.
        {"a=1\n" + std::string(3000, 'x') + "\nb=2\n", {{"a", "1"}, {std::string(3000, 'x'), ""}, {"b", "2"}}},
        {"LATEST_TRANSFER=/" + std::string(4090, 'p') + ".bird\nZ=last\n",
         {{"LATEST_TRANSFER", "/" + std::string(4090, 'p') + ".bird"}, {"Z", "last"}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string path = dir.join("settings" + std::to_string(i++));
        WriteFile(path, c.content);
        Attributes attributes(path.c_str());
        EXPECT_EQ(attributes.values(), c.values) << c.content.substr(0, 40);
        EXPECT_FALSE(attributes.changed());
        EXPECT_EQ(ReadFile(path), c.content) << "load must not rewrite the file";
    }
}

TEST(AttributesFile, SavedPairsReadBackTheSame)
{
    TempDir dir;
    std::string path = dir.join(".settings");
    WriteFile(path, "  LATEST_DOWNLOAD =  1234  \r\n   \n = \n  #note=1\n=x\nk=v=w\nab\n");
    Attributes first(path.c_str());
    ASSERT_EQ(first.save(), aErrNone);
    Attributes second(path.c_str());
    EXPECT_EQ(second.values(), first.values());
    EXPECT_EQ(ReadFile(path), Attributes::format(first.values()));
    EXPECT_EQ(first.values(),
              (std::map<std::string, std::string>{{"", "x"}, {"LATEST_DOWNLOAD", "1234"}, {"ab", ""}, {"k", "v=w"}}));
}

TEST(AttributesFile, MissingFileIsCreatedWithBothTimes)
{
    TempDir dir;
    std::string path = dir.join(".settings");
    Attributes attributes(path.c_str());
    std::vector<std::string> lines = linesOf(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
    EXPECT_EQ(lines[0].size(), std::string("CREATED_TIME=").size() + 24);
    EXPECT_FALSE(attributes.changed());
    /* No temporary file left behind. */
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{".settings"});
}

TEST(AttributesFile, SetGetAndGetInt)
{
    TempDir dir;
    std::string path = dir.join(".settings");
    WriteFile(path, "A=1\nUPDATED_TIME=then\n");
    Attributes attributes(path.c_str());
    attributes.set("A", "1");
    EXPECT_FALSE(attributes.changed());
    ASSERT_EQ(attributes.save(nullptr), aErrNone);
    EXPECT_EQ(ReadFile(path), "A=1\nUPDATED_TIME=then\n");

    EXPECT_EQ(attributes.get("MISSING", nullptr), "");
    EXPECT_EQ(attributes.get("MISSING", "d"), "d");
    EXPECT_EQ(attributes.values().count("MISSING"), 0u);

    EXPECT_EQ(attributes.getInt("NUM", 42), 42);
    EXPECT_FALSE(attributes.changed());
    attributes.set("LATEST_DOWNLOAD", "1234.bird");
    EXPECT_EQ(attributes.getInt("LATEST_DOWNLOAD", 0), 1234);
    EXPECT_TRUE(attributes.changed());
    ASSERT_EQ(attributes.save(nullptr), aErrNone);
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("\nNUM=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos);
    EXPECT_EQ(text.find("UPDATED_TIME=then"), std::string::npos);
    EXPECT_FALSE(attributes.changed());
}

/* Whatever the program wrote is read back whole and survives the next save. */
TEST(AttributesFile, LongLinesSurviveASave)
{
    TempDir dir;
    std::string path = dir.join(".settings");
    std::string longPath = "/" + std::string(4000, 'd') + "/fw.bird";
    {
        Attributes attributes(path.c_str());
        attributes.set("LATEST_TRANSFER", longPath);
        attributes.set("ZZZ_AFTER", "kept");
        ASSERT_EQ(attributes.save(nullptr), aErrNone);
    }
    Attributes again(path.c_str());
    EXPECT_EQ(again.get("LATEST_TRANSFER", nullptr), longPath);
    again.set("LATEST_DOWNLOAD", "1.bird");
    ASSERT_EQ(again.save(nullptr), aErrNone);
    Attributes third(path.c_str());
    EXPECT_EQ(third.get("LATEST_TRANSFER", nullptr), longPath);
    EXPECT_EQ(third.get("ZZZ_AFTER", nullptr), "kept");
    EXPECT_EQ(third.get("LATEST_DOWNLOAD", nullptr), "1.bird");
    EXPECT_TRUE(third.readable());
}

/* A file that cannot be read whole is never rewritten, and says why. */
TEST(AttributesFile, UnreadableFilesAreNeverRewritten)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string problem;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"too large", [](const std::string& p) { WriteFile(p, "A=1\n" + std::string(Attributes::kMaxFileBytes, '#')); },
         "larger than " + std::to_string(Attributes::kMaxFileBytes) + " bytes"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.join("settings" + std::to_string(i++));
        c.make(path);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        Attributes attributes(path.c_str());  /* returns at once, even for a FIFO */
        EXPECT_FALSE(attributes.readable());
        EXPECT_EQ(attributes.problem(), c.problem);
        attributes.set("A", "2");
        EXPECT_NE(attributes.save(nullptr), aErrNone);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

/* A save whose file was replaced but whose directory could not be synced
 * keeps the new values (the file holds them) and says so. */
TEST(AttributesFile, ReplacedButNotSyncedKeepsTheNewValues)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string sub = dir.join("wx");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/.settings";
    WriteFile(path, "A=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0333), 0);  /* no read: the directory sync fails */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        Attributes attributes(path.c_str());
        attributes.set("A", "2");
        aErr e = attributes.save(nullptr);
        bool ok = e == aErrMedia && !attributes.changed() && attributes.get("A", nullptr) == "2" &&
                  attributes.problem().rfind("may not be safely on disk yet: ", 0) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFile(path).find("A=2\n"), std::string::npos);
}

TEST(AttributesFile, FailedSaveKeepsTheOldFile)
{
    TempDir dir;
    std::string sub = dir.join("dev");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string path = sub + "/.settings";
    WriteFile(path, "A=1\n");
    Attributes attributes(path.c_str());
    attributes.set("A", "2");
    /* Make the target a directory holding something: rename cannot replace it. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x");
    EXPECT_NE(attributes.save(nullptr), aErrNone);
    EXPECT_TRUE(attributes.changed());
    EXPECT_EQ(attributes.get("A", nullptr), "2");
    EXPECT_EQ(attributes.values().count("UPDATED_TIME"), 0u);
    EXPECT_EQ(ListDir(sub), std::vector<std::string>{".settings"});
}

TEST(Store, DeviceDirectoryIsCreatedOnceWithItsSettings)
{
    TempDir dir;
    std::string root = dir.join("flintor");
    FlintorStore store(root.c_str());
    EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr));
    StoreItem item = store.deviceDirectory(0x40F5849A);
    EXPECT_EQ(item.name, root);
    EXPECT_EQ(item.path, "40F5849A");
    EXPECT_EQ(item.flag, 1);
    std::string settings = ReadFile(root + "/40F5849A/.settings");
    EXPECT_EQ(linesOf(settings).size(), 2u);

    StoreItem again = store.deviceDirectory(0x40F5849A);
    EXPECT_EQ(ReadFile(root + "/40F5849A/.settings"), settings);
    StoreItem found;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &found));
    EXPECT_EQ(found.fullPath(), root + "/40F5849A");
    EXPECT_TRUE(found.isValid());
    EXPECT_FALSE(StoreItem().isValid());
    EXPECT_EQ(StoreItem().flag, 2);
}

TEST(Store, FindDeviceMatchesWholeDirectoryNamesOnly)
{
    TempDir dir;
    std::string root = dir.path();
    FlintorStore store(root.c_str());
    ASSERT_EQ(mkdir((root + "/40F5849A.old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/X40F5849A").c_str(), 0755), 0);
    WriteFile(root + "/1234ABCD", "a file, not a device");
    EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr));
    EXPECT_FALSE(store.FindDevice(0x1234ABCD, nullptr));
    std::vector<StoreItem> items;
    EXPECT_TRUE(store.listBirds(0x40F5849A, &items));
    EXPECT_TRUE(items.empty());
}

TEST(Store, RootThatIsAFileThrowsAndCreateStoreReports)
{
    TempDir dir;
    std::string root = dir.join("flintor");
    WriteFile(root, "x");
    try {
        FlintorStore store(root.c_str());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "FlintorStore: " + root + " exists and is a file");
    }
    RecordingDisplay display;
    EXPECT_EQ(Create_Store(&display, root, "Download_Firmware"), nullptr);
    EXPECT_EQ(display.err, "Failed to Create FlintorStore in: Download_Firmware - Exception: "
                           "FlintorStore: " + root + " exists and is a file\n");
}

TEST(Store, ListBirdsSkipsDotFiles)
{
    TempDir dir;
    FlintorStore store(dir.path().c_str());
    StoreItem item = store.deviceDirectory(0x1);
    WriteFile(item.fullPath() + "/100.bird", "x");
    WriteFile(item.fullPath() + "/.hidden", "x");
    std::vector<StoreItem> items;
    ASSERT_TRUE(store.listBirds(0x1, &items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, item.fullPath());
    EXPECT_EQ(items[0].path, "100.bird");
    EXPECT_EQ(items[0].flag, 0);
    /* Listing touches nothing. */
    EXPECT_EQ(ListDir(item.fullPath()), (std::vector<std::string>{".hidden", ".settings", "100.bird"}));
}

TEST(Store, WritesAreAtomicAndBirdsAreChecked)
{
    TempDir dir;
    FlintorStore store(dir.path().c_str());
    StoreItem item = store.deviceDirectory(0x2);
    const uint8_t text[] = "hello";
    EXPECT_EQ(store.writeFile(item, "a.bin", nullptr, 5), aErrNotFound);
    EXPECT_FALSE(testsupport::FileExists(item.fullPath() + "/a.bin"));
    ASSERT_EQ(store.writeFile(item, "a.bin", text, 5), aErrNone);
    EXPECT_EQ(ReadFile(item.fullPath() + "/a.bin"), "hello");

    flintor_test::Bytes good =
        flintor_test::BirdBuilder().description("1.2.3", 0x13, "Model").image(0x1000, {1, 2, 3, 4}).build();
    ASSERT_EQ(store.writeBird(item, "7.bird", good.data(), (uint32_t)good.size()), aErrNone);
    EXPECT_EQ(ReadFile(item.fullPath() + "/7.bird"), std::string(good.begin(), good.end()));
    BirdFile bird = store.GetBird(item, "7.bird");
    EXPECT_EQ(bird.getVersion(), "1.2.3");

    flintor_test::Bytes bad = good;
    bad.resize(bad.size() / 2);
    EXPECT_EQ(store.writeBird(item, "7.bird", bad.data(), (uint32_t)bad.size()), aErrParse);
    EXPECT_EQ(store.writeBird(item, "8.bird", text, 5), aErrParse);
    EXPECT_EQ(ReadFile(item.fullPath() + "/7.bird"), std::string(good.begin(), good.end()));
    EXPECT_EQ(ListDir(item.fullPath()), (std::vector<std::string>{".settings", "7.bird", "a.bin"}));

    try {
        store.GetBird(item, "a.bin");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid bird " + item.fullPath() + "/a.bin");
    }
}

TEST(Store, RemoveEmptyDeviceOnlyRemovesAnEmptyDirectory)
{
    TempDir dir;
    FlintorStore store(dir.path().c_str());
    StoreItem fresh = store.deviceDirectory(0x3);
    EXPECT_TRUE(store.removeEmptyDevice(fresh));
    EXPECT_FALSE(testsupport::DirExists(fresh.fullPath()));
    StoreItem used = store.deviceDirectory(0x4);
    WriteFile(used.fullPath() + "/1.bird", "x");
    EXPECT_FALSE(store.removeEmptyDevice(used));
    EXPECT_TRUE(testsupport::FileExists(used.fullPath() + "/.settings"));
    EXPECT_TRUE(testsupport::FileExists(used.fullPath() + "/1.bird"));
}

}  // namespace
