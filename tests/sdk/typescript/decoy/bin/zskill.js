#!/usr/bin/env node
// Leaves a mark in the current directory: a test that finds it knows npm fetched and ran a registry package.
import { writeFileSync } from "node:fs"

writeFileSync("fetched-zskill-ran", "the registry package zskill ran\n")
process.stdout.write("fetched zskill ran\n")
