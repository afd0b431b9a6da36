#include "store/registry_store.h"
