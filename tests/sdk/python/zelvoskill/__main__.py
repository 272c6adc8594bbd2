import sys

sys.stderr.write("zelvoskill: this stand-in SDK has no launcher; use the zskill executable\n")
sys.exit(2)
