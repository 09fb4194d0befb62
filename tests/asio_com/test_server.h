#pragma once

extern int g_standInDestroyed;
