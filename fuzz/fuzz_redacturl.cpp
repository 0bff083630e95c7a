/*
 * libFuzzer target: URL redaction, on arbitrary texts.  Whatever the text, a
 * password that any reading of it as a URL (or a URL inside a mistyped
 * switch) would find is never shown: the result is a prefix of the text that
 * ends before the password, "***", and a suffix that begins at the last "@".
 * A text without "@" holds no userinfo and comes back unchanged.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServerComm.h"
#include "UrlSecret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string shown = redactUrl(text);
    if (text.find('@') == std::string::npos && shown != text) {
        fprintf(stderr, "changed a text without '@'\n");
        abort();
    }
    if (!urlsecret::hidesPassword(text, shown)) {
        fprintf(stderr, "password shown: password from %zu in [%s] -> [%s]\n",
                urlsecret::passwordStart(text), text.c_str(), shown.c_str());
        abort();
    }
    return 0;
}
