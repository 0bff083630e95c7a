/*
 * Byte streams: one record of four transport operations plus a push-back
 * ring.  Files, serial ports, TCP sockets and USB pipes all take this form.
 */
#ifndef _aStream_H_
#define _aStream_H_

#include "aDefs.h"

aC_BEGIN

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
/* Each procedure is given back the ref passed to aStream_Create. The client stream's get returns
   aErrNotReady when no byte came within its short wait, and its put returns aErrUnimplemented. */
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* ref);
/* Sends count bytes in one call. The client stream's version checks the whole buffer as packets
   before it sends any of them, so a malformed buffer sends nothing. */
typedef aErr (*aStreamWriteProc)(const uint8_t* data, uint32_t count, void* ref);
/* Releases what ref holds. The client stream's version stops its forwarding thread and frees its
   sockets and record. */
typedef aErr (*aStreamDeleteProc)(void* ref);

typedef struct aStreamRecord {
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    void* ref;
    /* push-back ring */
    uint8_t* ring;
    uint32_t ringCount;
    uint32_t ringCapacity;
    uint32_t ringRead;
    uint32_t ringWrite;
    /* aVALIDSTREAM compares this field with aSTREAM_CHECK. */
    uint16_t check;   /* 0x4321 while valid */
} aStreamRecord;

#define aSTREAM_CHECK 0x4321
/* The macro evaluates s twice, so its argument must have no side effects. */
#define aVALIDSTREAM(s) ((s) != NULL && (s)->check == aSTREAM_CHECK)

/* Returns NULL when the record cannot be made. The caller then still owns ref: the client stream
   destroys its own record in that case. */
aLIBEXPORT aStreamRecord* aStream_Create(aStreamGetProc get, aStreamPutProc put,
                                         aStreamWriteProc write, aStreamDeleteProc del,
                                         void* ref);
aLIBEXPORT aErr aStream_Read(aStreamRecord* stream, uint8_t* buffer, uint32_t count);
aLIBEXPORT aErr aStream_Write(aStreamRecord* stream, const uint8_t* data, uint32_t count);
aLIBEXPORT aErr aStream_ReadRecord(aStreamRecord* stream, uint8_t* buffer, uint32_t* length,
                                   uint32_t maximum, const uint8_t* separator,
                                   uint32_t separatorLength);
aLIBEXPORT aErr aStream_WriteRecord(aStreamRecord* stream, const uint8_t* data, uint32_t count,
                                    const uint8_t* separator, uint32_t separatorLength);
aLIBEXPORT aErr aStream_ReadCString(aStreamRecord* stream, char* buffer, uint32_t size);
aLIBEXPORT aErr aStream_WriteCString(aStreamRecord* stream, const char* text);
aLIBEXPORT aErr aStream_ReadCStringRecord(aStreamRecord* stream, char* buffer, uint32_t size,
                                          const char* separator);
aLIBEXPORT aErr aStream_WriteCStringRecord(aStreamRecord* stream, const char* text,
                                           const char* separator);
aLIBEXPORT aErr aStream_Flush(aStreamRecord* source, aStreamRecord* destination);
aLIBEXPORT aErr aStream_Destroy(aStreamRecord** stream);
aLIBEXPORT aErr aStream_CreateFileInput(const char* path, aStreamRecord** stream);
aLIBEXPORT aErr aStream_CreateFileOutput(const char* path, aStreamRecord** stream);

aC_END

#endif /* _aStream_H_ */
