#!/usr/bin/env bash
# Installs the npm packages the page tests need (playwright-core), idempotently.
set -euo pipefail
