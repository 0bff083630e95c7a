/*
 * The console display: messages on standard output, errors on standard
 * error, progress bars and spinners only when standard output is a terminal.
 */
#ifndef FLINTOR_CLI_DISPLAY_H
#define FLINTOR_CLI_DISPLAY_H

#include <cstddef>

#include "FlintorDisplayInterface.h"

class CLI_Display : public FlintorDisplayInterface {
public:
    CLI_Display();

    void clear(bool keep) override;
    void progress(double fraction, const char* label) override;
    void spinner(bool active, const char* label) override;
    void message(const char* text) override;
    void error(const char* text) override;
};

/* The text progress() writes for a fraction and an optional label. */
int CLI_FormatProgress(char* buffer, size_t size, double fraction, const char* label);

#endif
