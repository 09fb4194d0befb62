// The program the applet's double-click starts in the Wine tests. It leaves a
// line in "<its own name>.started" next to itself (so the test sees it ran,
// and from which path), then stays alive until the test releases it, so the
// test can count the started copies while they all still exist.
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH + 16] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    wcscat(path, L".started");
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    char line[64];
    int n = wsprintfA(line, "started %lu\r\n", GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(file, line, (DWORD)n, &written, nullptr);
    CloseHandle(file);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"ta-wine-probe-release");
    // Wall time: the test runs in another Wine process, outside any simulated
    // clock; the bound only ends a copy whose test has gone away.
    if (release != nullptr) {
        WaitForSingleObject(release, 120000);
        CloseHandle(release);
    }
    return 0;
}
