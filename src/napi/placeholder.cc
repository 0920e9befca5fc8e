// Binding layer.
