#!/bin/sh
# Stands in for a subtask's program: prints what it was asked for.
echo "report for $1"
