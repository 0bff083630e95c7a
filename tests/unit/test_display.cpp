/*
 * Checks the command-line display and the debug log by capturing exactly what they write. Redirect
 * swaps a standard descriptor for an unlinked temporary file or for the slave side of a
 * pseudo-terminal, so the display sees either a non-terminal or a terminal. restore() puts the
 * descriptor back and returns the captured bytes. The display tests compare output byte for byte,
 * carriage returns and padding included, while CaptureDisplay keeps messages and errors in
 * containers instead of writing them. The log test points Log at a temporary stream and checks
 * which masked lines reach it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CLI_Display.h"
#include "CaptureDisplay.h"
#include "Log.h"

namespace {

/* Points a standard descriptor at a temporary file (or a pseudo-terminal)
 * for the life of the object and hands back what was written. */
class Redirect {
public:
    // Both stdio buffers are flushed first, so earlier output is not written into the capture. A
    // duplicate of fd is kept for restore(). In terminal mode the master side is opened, granted
    // and unlocked, and the slave side becomes the target, so fd then refers to a terminal.
    Redirect(int fd, bool terminal = false) : m_fd(fd)
    {
        fflush(stdout);
        fflush(stderr);
        m_saved = dup(fd);
        if (terminal) {
            m_master = posix_openpt(O_RDWR | O_NOCTTY);
            grantpt(m_master);
            unlockpt(m_master);
            m_target = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        } else {
            // mkstemp fills in the six X characters and opens the file. Unlinking it at once
            // leaves it reachable only through m_target, so nothing is left on disk after the
            // close.
            char name[] = "/tmp/flintor-display-XXXXXX";
            m_target = mkstemp(name);
            unlink(name);
        }
        // From here on, writes to fd land in the target; m_target stays open so the text can be
        // read back.
        dup2(m_target, fd);
    }
    ~Redirect() { restore(); }

    // Can be called more than once. The first call puts fd back and collects the text; later
    // calls, the destructor's included, find m_saved at -1 and return the same text.
    std::string restore()
    {
        if (m_saved < 0)
            return m_text;
        // Flushing before dup2 sends buffered stdio output into the capture rather than to the
        // restored descriptor.
        fflush(stdout);
        fflush(stderr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
        if (m_master >= 0) {
            // Raw bytes: switch off output processing on the terminal side
            // before anything was written is not possible here, so read what
            // arrived and drop the carriage returns the line discipline adds.
            char buffer[8192];
            // At most 50 chunks are read, each after a wait of up to 100 ms. The slave side is
            // still open here, so the master never reports end of file, and a poll timeout is what
            // ends the loop.
            for (int i = 0; i < 50; ++i) {
                struct pollfd p = {m_master, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    break;
                ssize_t n = read(m_master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                m_text.append(buffer, (size_t)n);
            }
            close(m_target);
            close(m_master);
        } else {
            // dup2 shares the file offset, so after the writes it sits at the end; rewinding is
            // needed to read the text back.
            lseek(m_target, 0, SEEK_SET);
            char buffer[8192];
            ssize_t n;
            while ((n = read(m_target, buffer, sizeof buffer)) > 0)
                m_text.append(buffer, (size_t)n);
            close(m_target);
        }
        return m_text;
    }

private:
    // The descriptor being redirected.
    int m_fd;
    // A duplicate of the original descriptor, or -1 once restored.
    int m_saved = -1;
    int m_target = -1;
    // -1 unless the object was built in terminal mode.
    int m_master = -1;
    // Kept so that repeated restore() calls return the same text.
    std::string m_text;
};

// Levels 0 and 2 go to stdout and level 1 to stderr, each with a newline added.
TEST(Display, PrintLevelsGoToTheirStreams)
{
    CLI_Display display;
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    display.print(0, "zero %d", 0);
    display.print(1, "one %s", "err");
    display.print(2, "two");
    std::string e = err.restore();
    std::string o = out.restore();
    EXPECT_EQ(o, "zero 0\ntwo\n");
    EXPECT_EQ(e, "one err\n");
}

// Quiet mode drops print() at any level but still records message() and error(). After quiet is
// switched off, a level 1 print lands in errors again.
TEST(Display, QuietSilencesPrintButNotDirectCalls)
{
    CaptureDisplay display;
    display.setQuiet(true);
    display.print(0, "hidden");
    display.print(1, "hidden");
    display.message("shown");
    display.error("shown too");
    ASSERT_EQ(display.messages.size(), 1u);
    ASSERT_EQ(display.errors.size(), 1u);
    display.setQuiet(false);
    display.print(1, "back");
    EXPECT_EQ(display.errors.back(), "back");
}

/* A text is never cut, however long: the cause of a failure stands at its
 * end, after the path it names. */
TEST(Display, PrintKeepsLongTextWhole)
{
    CaptureDisplay display;
    // Sizes around 2048 and one past 65536 check that no fixed buffer cuts the text; SCOPED_TRACE
    // names the failing size.
    for (size_t size : {2046u, 2047u, 2048u, 5000u, 70000u}) {
        SCOPED_TRACE(size);
        const std::string path(size, 'd');
        display.print(1, "Could not open serial port /%s: %s", path.c_str(),
                      "No such file or directory");
        ASSERT_FALSE(display.errors.empty());
        EXPECT_EQ(display.errors.back(),
                  "Could not open serial port /" + path + ": No such file or directory");
        display.print(0, "%s", path.c_str());
        ASSERT_FALSE(display.messages.empty());
        EXPECT_EQ(display.messages.back(), path);
    }
}

// With stdout a plain file, clear, progress and spinner write nothing at all.
TEST(Display, NothingDrawnWhenStdoutIsNotATerminal)
{
    CLI_Display display;
    Redirect out(STDOUT_FILENO);
    display.clear(false);
    display.progress(0.5, nullptr);
    display.spinner(true, nullptr);
    display.spinner(false, nullptr);
    EXPECT_EQ(out.restore(), "");
}

// Without a label the bar holds 69 cells, and the percentage is right-aligned in three columns. At
// 0.5 there are 34 '=' before the '>' and 34 spaces after it. At 0.0 the '>' comes first, followed
// by 68 spaces.
TEST(Display, ProgressBarText)
{
    char buffer[256];
    CLI_FormatProgress(buffer, sizeof buffer, 0.5, nullptr);
    EXPECT_EQ(std::string(buffer),
              "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) ");
    CLI_FormatProgress(buffer, sizeof buffer, 1.0, nullptr);
    EXPECT_EQ(std::string(buffer), "\r[" + std::string(69, '=') + "> ] (100% ) ");
    CLI_FormatProgress(buffer, sizeof buffer, 0.0, nullptr);
    EXPECT_EQ(std::string(buffer), "\r[>" + std::string(68, ' ') + "] (  0% ) ");
    CLI_FormatProgress(buffer, sizeof buffer, 0.5, "Loader");
    // width 65 - 6 = 59, filled 29
    EXPECT_EQ(std::string(buffer), "\r (Loader) [" + std::string(29, '=') + ">" +
                                       std::string(29, ' ') + "] ( 50% ) ");
}

// The frame index keeps counting across spinner(false). The cycle is eight frames long, so the
// tenth call (index 9) shows "..", the same frame as index 1. clear(true) writes nothing, while
// clear(false) writes 88 spaces between carriage returns.
TEST(Display, SpinnerFramesAndClearOnATerminal)
{
    CLI_Display display;
    Redirect out(STDOUT_FILENO, true);
    for (int i = 0; i < 9; ++i)
        display.spinner(true, nullptr);
    display.spinner(false, nullptr);
    display.spinner(true, "Downloading");
    display.clear(true);   // keep: nothing
    display.clear(false);
    display.progress(0.25, nullptr);
    std::string text = out.restore();

    std::string expected;
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    for (const char* f : frames)
        expected += std::string("\r ") + f + "      \r";
    std::string erase = "\r" + std::string(88, ' ') + "\r";
    expected += erase;
    expected += "\r (Downloading) ..      \r";
    expected += erase;
    char bar[256];
    CLI_FormatProgress(bar, sizeof bar, 0.25, nullptr);
    expected += bar;
    EXPECT_EQ(text, expected);
}

// A 300-character label is written whole, and the bar shrinks to a single cell holding only '>'.
TEST(Display, ProgressWithALongLabelIsDrawnWhole)
{
    CLI_Display display;
    const std::string label(300, 'L');
    Redirect out(STDOUT_FILENO, true);
    display.progress(0.5, label.c_str());
    /* no room is left for the bar: it is one character wide */
    EXPECT_EQ(out.restore(), "\r (" + label + ") [>] ( 50% ) ");
}

// The mask starts at 0, so only level-0 lines pass. Log_SetMask ORs bits in: 0x104 then 0x1 gives
// 0x105, and level 0x8 stays outside it. The mask is process-wide, so later tests in this binary
// see 0x105.
TEST(DebugLog, MaskGatesLines)
{
    char name[] = "/tmp/flintor-log-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    FILE* stream = fdopen(fd, "w+");
    ASSERT_NE(stream, nullptr);
    Log_SetFile(stream);

    Log_Debug(0x4, "attributes %d\n", 1);      // mask 0: nothing
    Log_Debug(0, "always\n");
    Log_SetMask(0x104);
    Log_Debug(0x4, "attributes %d\n", 2);
    Log_Debug(0x100, "network\n");
    Log_Debug(0x8, "bird\n");                  // not in the mask
    Log_SetMask(0x1);
    EXPECT_EQ(Log_GetMask(), 0x105u);          // bits add up, never removed
    std::string longLine(3000, 'y');
    Log_Debug(0x1, "%s", longLine.c_str());

    // The stream is detached before it is read, so the next Log_Debug call is dropped instead of
    // written into it.
    Log_SetFile(nullptr);
    Log_Debug(0, "no stream: dropped\n");
    fflush(stream);
    rewind(stream);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, n);
    fclose(stream);
    unlink(name);
    /* long lines are written whole */
    EXPECT_EQ(text, "always\nattributes 2\nnetwork\n" + longLine);
}

}  // namespace
