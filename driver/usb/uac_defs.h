// USB Audio Class values that no Windows kit header defines; the driver keeps
// them here so that both builds (Windows kit and test platform) see one definition.
#pragma once

// Class-specific descriptor types of the audio class (interface and endpoint blocks).
#define UAC_CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define UAC_CS_ENDPOINT_DESCRIPTOR_TYPE 0x25

// The KS node type of USB terminal type t is {DFF219E0-F70F-11D0-B917-00A0C9223196}
// with t added to its first field.
#define UAC_TERMINAL_NODETYPE_BASE 0xDFF219E0L
