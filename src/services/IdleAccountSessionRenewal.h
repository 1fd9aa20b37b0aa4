#pragma once
#include "services/AccountSessionRenewal.h"
