/*
 * Export and linkage macros of the device library.
 */
#ifndef _aExport_H_
#define _aExport_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(TESSAL_BUILDING_LIBRARY)
#define aLIBEXPORT __attribute__((visibility("default")))
#else
#define aLIBEXPORT
#endif

#ifdef __cplusplus
#define aC_BEGIN extern "C" {
#define aC_END }
#else
#define aC_BEGIN
#define aC_END
#endif

#endif /* _aExport_H_ */
