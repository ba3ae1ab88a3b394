/*
 * Marks declarations exported from the shared library with default symbol visibility.
 */
#pragma once

#define QEL_API __attribute__((visibility("default")))
