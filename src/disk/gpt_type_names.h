#pragma once
// Names of well-known GPT partition types, for the disk log.
#include "formats/partition_table.h"

// The type's name, or "" when the table does not know it.
const char* GptTypeName(const formats::Guid& type);
