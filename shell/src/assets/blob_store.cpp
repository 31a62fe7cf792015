#include "shell/src/assets/blob_store.h"
