#!/bin/sh
# Stands in for a system tool: says which tool it is and what it was asked.
echo "${0##*/} $*"
