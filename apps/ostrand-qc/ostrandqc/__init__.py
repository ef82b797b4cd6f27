"""Quality-control reports of ostrand registrations."""
