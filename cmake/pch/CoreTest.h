// Precompiled for the GoogleTest programs on drovanix_core.
#pragma once

#include "Core.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
