/*
 * Logger: a background thread that calls a procedure over and over with an
 * open file (opened for appending).  The procedure paces the loop itself and
 * must return within 1000 ms so that a disable always ends the thread.
 */
#ifndef _aLogger_H_
#define _aLogger_H_

#include "aFile.h"

aC_BEGIN

typedef void (*aLoggerProc)(aFileRecord* file, void* ref);

typedef struct aLoggerRecord aLoggerRecord;

aLIBEXPORT aLoggerRecord* aLogger_Create(void* ref, aLoggerProc proc, const char* fileName);
aLIBEXPORT aErr aLogger_Destroy(aLoggerRecord** logger);
aLIBEXPORT aErr aLogger_Enable(aLoggerRecord* logger);
aLIBEXPORT aErr aLogger_Disable(aLoggerRecord* logger);

aC_END

#endif /* _aLogger_H_ */
