/*
 * Usage texts, written to standard error.
 */
#ifndef FLINTOR_USAGE_H
#define FLINTOR_USAGE_H

#define FLINTOR_PROGRAM_NAME "Flintor"
#define FLINTOR_VERSION_TEXT "Version: 2.11.5 Oct 13 2025"
#define FLINTOR_DEFAULT_SERVER_HOST "update.quenlor.com"
#define FLINTOR_DEFAULT_SERVER_URL "http://" FLINTOR_DEFAULT_SERVER_HOST "/cgi/u"

/* The short usage alone. */
void Print_ShortUsage();
/* Always the short usage; with `help` the parameters and commands, the
 * extended text when `extended`, and the samples. */
void Print_Usage(bool extended, bool help);

#endif
