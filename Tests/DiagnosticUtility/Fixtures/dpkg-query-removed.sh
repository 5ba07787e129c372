#!/bin/sh
# Stands in for dpkg-query on a machine where this utility's package was
# installed once and removed, its configuration kept.
printf 'cups\t2.4.2-3\tinstalled\nkestrova-diag\t\tconfig-files\n'
