#!/bin/sh
# Stands in for lpstat on a machine whose queue's device URI holds a password.
echo "lpstat $*"
echo "device for Office: ipp://alice:s3cret@printhost.example/ipp/print"
