/*
 * The device library's object layer in one include.
 */
#ifndef _Tessal_H_
#define _Tessal_H_

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "IOClasses.h"
#include "PeripheralClasses.h"
#include "PowerDeliveryClass.h"

#endif /* _Tessal_H_ */
