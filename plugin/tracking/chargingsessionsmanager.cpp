#include "chargingsessionsmanager.h"
