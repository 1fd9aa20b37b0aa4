#include "coordination/CursorMessagePresentation.h"
