// The registry store behind RtlQueryRegistryValues, for the user-mode
// registry functions of platform/user: keys by full kernel path
// ("\Registry\Machine\SOFTWARE\..."), names compared without regard to case,
// a key's parents existing as soon as the key does.
#pragma once

#include <ntdef.h>

#include <string>
#include <vector>

namespace plat {
namespace regstore {

bool KeyExists(const std::u16string& path);
// Creates the key (and so its parents); *existed tells whether it was there.
void CreateKey(const std::u16string& path, bool* existed);
enum class DeleteResult { Deleted, Missing, HasSubkeys };
DeleteResult DeleteKey(const std::u16string& path);
// The index-th direct subkey's name (in the case it was created with).
bool SubkeyAt(const std::u16string& path, ULONG index, std::u16string* name);
// False when the key or the value is missing.
bool GetValue(const std::u16string& path, const std::u16string& name, ULONG* type,
              std::vector<UCHAR>* data);
// False when the key is missing.
bool SetValue(const std::u16string& path, const std::u16string& name, ULONG type, const void* data,
              ULONG length);
bool DeleteValue(const std::u16string& path, const std::u16string& name);
// The path in the store's comparison form: upper case, no trailing separator.
std::u16string Normalise(const std::u16string& path);
// Called after every change with the changed key's normalised path and whether
// a key was created or deleted (as opposed to a value written or deleted).
typedef void (*ChangeHook)(const std::u16string& key, bool keyChange);
void SetChangeHook(ChangeHook hook);

} // namespace regstore
} // namespace plat
