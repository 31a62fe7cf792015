#include "shell/src/assets/upstream.h"
