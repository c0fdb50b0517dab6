#pragma once
// The backup and restore requests the window fills from its pages and hands to the image jobs are
// the image library's records. Partitions are the disk list's and only referenced: whoever holds a
// request also holds an OperationCounter token.
#include "images/backup_restore_params.h"
