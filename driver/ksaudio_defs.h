// Kernel Streaming audio values that no Windows kit header defines; the driver
// keeps them here so that both builds see one definition.
#pragma once

// A volume level meaning silence (minus infinity dB) in KSPROPERTY_AUDIO_VOLUMELEVEL.
#define KSAUDIO_VOLUME_SILENCE ((LONG)0x80000000)

// The bytes a WAVEFORMATEXTENSIBLE adds to its WAVEFORMATEX (its cbSize).
#define WAVEFORMATEXTENSIBLE_EXTRA (sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
