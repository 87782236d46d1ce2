#pragma once

// ModelNames lives beside Repo, whose cases its functions take.
#include "speech/Shared/Repo.h"
