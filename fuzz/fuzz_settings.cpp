/*
 * libFuzzer target: ".settings" attribute files.  The input is a file's text.
 * Checked:
 *  - every pair read is one a file can hold: no line feed anywhere, no "=" in
 *    the key, no white space at either end, not both key and value empty,
 *    no key that begins with "#";
 *  - the pairs written back and read again are the same pairs, and writing
 *    those gives the same text;
 *  - the same through real files: Attributes loads the text from disk, saves
 *    it unchanged (nothing changed: no UPDATED_TIME is added) and a second
 *    load gives the same pairs, with get agreeing.
 */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Attributes.h"

namespace {

using Pairs = std::map<std::string, std::string>;

std::string g_dir;
std::string g_file;

/* The work directory goes at exit (after a failure it stays, with the
 * file that failed). */
void removeWorkDirectory()
{
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
}

void fail(const char* what)
{
    fprintf(stderr, "settings: %s\n", what);
    abort();
}

bool trimmed(const std::string& s)
{
    return s.empty() || (!isspace((unsigned char)s.front()) && !isspace((unsigned char)s.back()));
}

void writeFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot write the work file");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            fail("cannot write the work file");
        done += (size_t)n;
    }
    close(fd);
}

std::string readFile(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        fail("cannot read the work file");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    /* A directory of this process's own (parallel jobs each have one). */
    char dir[] = "/dev/shm/fuzz_settings.XXXXXX";
    char fallback[] = "/tmp/fuzz_settings.XXXXXX";
    const char* made = mkdtemp(dir);
    if (made == nullptr)
        made = mkdtemp(fallback);
    if (made == nullptr)
        fail("no work directory");
    g_dir = made;
    g_file = g_dir + "/.settings";
    atexit(removeWorkDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Pairs pairs;
    Attributes::parse(text, &pairs);
    for (const auto& kv : pairs) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        if ((key.empty() && value.empty()) || (!key.empty() && key[0] == '#'))
            fail("a pair a saved file cannot give back (\"=\" alone, or a comment)");
        if (key.find('=') != std::string::npos || key.find('\n') != std::string::npos ||
            value.find('\n') != std::string::npos)
            fail("a line break or '=' where a line cannot hold it");
        if (!trimmed(key) || !trimmed(value))
            fail("white space kept at an end");
    }

    const std::string written = Attributes::format(pairs);
    Pairs again;
    Attributes::parse(written, &again);
    if (again != pairs)
        fail("pairs written back and read again differ");
    if (Attributes::format(again) != written)
        fail("writing the pairs read back gives another text");

    /* Through files. */
    writeFile(g_file, text);
    Attributes loaded(g_file.c_str());
    if (!loaded.readable() || loaded.changed() || loaded.values() != pairs)
        fail("load differs from the text's pairs");
    for (const auto& kv : pairs)
        if (kv.first.find('\0') == std::string::npos &&
            loaded.get(kv.first.c_str(), "\x01") != kv.second)
            fail("get differs");
    if (loaded.save() != aErrNone)
        fail("save failed");
    if (readFile(g_file) != written)
        fail("the saved file is not the pairs' text");
    Attributes reloaded(g_file.c_str());
    if (reloaded.values() != pairs)
        fail("reloaded pairs differ");
    return 0;
}
