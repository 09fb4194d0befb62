// The kernel API of wdm.h plus the few ntddk-only names the driver needs.
#pragma once

#include "wdm.h"
