// Storage for the GUIDs the driver names that no system library provides: the
// port-class GUIDs (portcls.sys exports none) and the driver's own. In the kit's
// headers DEFINE_GUID only declares a GUID unless initguid.h came first. The KS
// headers are read before it, so their GUIDs keep coming from ksguid.
#include <wdm.h>
#include <windef.h>
#define NOBITMAP
#include <mmreg.h>
#undef NOBITMAP
#include <ks.h>
#include <ksmedia.h>

#include <initguid.h>

#include <portcls.h>

#include "adapter.h"
#include "filter_handlers.h"
#include "miniport_if.h"
