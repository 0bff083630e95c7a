/*
 * Basic types and export rules of the Tessal device library.
 */
#ifndef _aDefs_H_
#define _aDefs_H_

#include "aExport.h"
#include "aError.h"

aC_BEGIN

/* Name of a device model number ("Unknown" for numbers without a name). */
aLIBEXPORT const char* aDefs_GetModelName(int model);

aC_END

#endif /* _aDefs_H_ */
