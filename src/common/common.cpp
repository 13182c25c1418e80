// Common functions shared by many components.
