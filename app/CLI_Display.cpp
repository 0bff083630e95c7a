/*
 * Draws console output for the program: messages go to standard output and errors to standard
 * error, both unbuffered. Progress bars and spinners rewrite one line in place with carriage
 * returns, and only when standard output is a terminal, so redirected output holds plain messages
 * alone. The spinner frame counter lives at file scope, so every display instance shares it.
 */
#include "CLI_Display.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <vector>

namespace {

// Shared by every display; used from the main thread only.
uint8_t g_spinnerFrame = 0;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// 69 '=' characters, the full bar width when there is no label; the format prints only the first
// `filled` of them.
const char kBarFill[] = "=====================================================================";  // 69

bool sIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

// Blanks 88 columns, then returns to the line start.
void sEraseLine() { fprintf(stdout, "\r%*s\r", 88, " "); }

}  // namespace

CLI_Display::CLI_Display()
{
    // Unbuffered, so a line ending in '\r' shows at once and error lines stay in order with
    // messages.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::clear(bool keep)
{
    // A true keep leaves the last bar on screen.
    if (sIsTerminal() && !keep)
        sEraseLine();
}

int CLI_FormatProgress(char* buffer, size_t size, double fraction, const char* label)
{
    int width = 69;
    if (label != nullptr) {
        // A label "copy" leaves a 61-wide bar; a label of 64 or more characters leaves a 1-wide
        // bar.
        int room = 65 - (int)strlen(label);
        width = room > 0 ? room : 1;
    }
    // NaN fails the >= test and is drawn as 0.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    int percent = (int)(fraction * 100.0);
    // For example, a fraction of 0.5 on a 69-wide bar gives 34 '=' characters and 50%.
    int filled = (int)(width * fraction);
    if (label == nullptr)
        return snprintf(buffer, size, "\r[%.*s>%*s] (%3d%% ) ", filled, kBarFill,
                        width - filled - 1, "", percent);
    return snprintf(buffer, size, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarFill,
                    width - filled - 1, "", percent);
}

void CLI_Display::progress(double fraction, const char* label)
{
    if (!sIsTerminal())
        return;
    char buffer[256];
    int n = CLI_FormatProgress(buffer, sizeof buffer, fraction, label);
    // snprintf returns the full length it needed, so a result of 256 or more means the text was
    // cut off and is drawn again from a heap buffer.
    if (n >= 0 && size_t(n) >= sizeof buffer) {
        // A long label: the bar is drawn whole.
        std::vector<char> longer(size_t(n) + 1);
        CLI_FormatProgress(longer.data(), longer.size(), fraction, label);
        fputs(longer.data(), stdout);
        return;
    }
    fputs(buffer, stdout);
}

void CLI_Display::spinner(bool active, const char* label)
{
    if (!sIsTerminal())
        return;
    if (!active) {
        sEraseLine();
        return;
    }
    const char* frame = kSpinnerFrames[g_spinnerFrame & 7];
    if (label == nullptr)
        fprintf(stdout, "\r %s      \r", frame);
    else
        fprintf(stdout, "\r (%s) %s      \r", label, frame);
    g_spinnerFrame = (uint8_t)((g_spinnerFrame + 1) & 7);
}

void CLI_Display::message(const char* text) { fprintf(stdout, "%s\n", text); }

void CLI_Display::error(const char* text) { fprintf(stderr, "%s\n", text); }
