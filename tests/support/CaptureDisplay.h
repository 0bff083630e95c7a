/*
 * A display that records what the program prints, for tests.
 */
#ifndef FLINTOR_CAPTURE_DISPLAY_H
#define FLINTOR_CAPTURE_DISPLAY_H

#include <string>
#include <vector>

#include "FlintorDisplayInterface.h"

/* Implements the display interface by recording every call instead of showing it: messages, errors
   and progress fractions are kept in call order, clears are counted, and spins counts only the
   spinner calls that switch it on. */
class CaptureDisplay : public FlintorDisplayInterface {
public:
    void clear(bool) override { ++clears; }
    void progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void spinner(bool active, const char*) override { spins += active ? 1 : 0; }
    void message(const char* text) override { messages.push_back(text); }
    void error(const char* text) override { errors.push_back(text); }

    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::vector<double> fractions;
    int clears = 0;
    int spins = 0;
};

#endif
