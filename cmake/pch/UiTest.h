// Precompiled for the Qt Test programs on the window.
#pragma once

#include "Ui.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
